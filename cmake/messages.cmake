# Protocol messages: protoc writes a descriptor set of proto/*.proto, tools/gen_messages.py
# turns it into the C++ records and the descriptor tables of the message engine. The
# generated files live in the build tree only.
find_program(DVR_PROTOC protoc REQUIRED)
# The generator needs the protobuf Python package: pip builds hand in their own interpreter;
# plain cmake builds use the project's .venv unless -DPython_EXECUTABLE names another one.
if(NOT DEFINED Python_EXECUTABLE AND EXISTS ${CMAKE_SOURCE_DIR}/.venv/bin/python)
  set(Python_EXECUTABLE ${CMAKE_SOURCE_DIR}/.venv/bin/python)
endif()
find_package(Python COMPONENTS Interpreter REQUIRED)
execute_process(COMMAND ${Python_EXECUTABLE} -c "import google.protobuf"
                RESULT_VARIABLE DVR_PROTOBUF_MISSING OUTPUT_QUIET ERROR_QUIET)
if(DVR_PROTOBUF_MISSING)
  message(WARNING "${Python_EXECUTABLE} has no protobuf package: the message records cannot be "
                  "generated. Install requirements-dev.txt into .venv or pass -DPython_EXECUTABLE.")
endif()

set(DVR_PROTO_FILES ${CMAKE_SOURCE_DIR}/proto/ulo_proto.proto ${CMAKE_SOURCE_DIR}/proto/zorel_proto.proto)
set(DVR_PROTO_GEN_ROOT ${CMAKE_BINARY_DIR}/generated)
set(DVR_PROTO_GEN_DIR ${DVR_PROTO_GEN_ROOT}/proto_gen)
set(DVR_PROTO_DESCRIPTOR ${DVR_PROTO_GEN_DIR}/messages.pb)
set(DVR_PROTO_OUTPUTS
    ${DVR_PROTO_GEN_DIR}/ulo_proto.hpp ${DVR_PROTO_GEN_DIR}/ulo_proto.cpp
    ${DVR_PROTO_GEN_DIR}/zorel_proto.hpp ${DVR_PROTO_GEN_DIR}/zorel_proto.cpp
    ${DVR_PROTO_GEN_DIR}/unicode_tables.cpp)

add_custom_command(
  OUTPUT ${DVR_PROTO_OUTPUTS} ${DVR_PROTO_DESCRIPTOR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DVR_PROTO_GEN_DIR}
  COMMAND ${DVR_PROTOC} -I ${CMAKE_SOURCE_DIR}/proto --descriptor_set_out=${DVR_PROTO_DESCRIPTOR}
          ${DVR_PROTO_FILES}
  COMMAND ${Python_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_messages.py ${DVR_PROTO_DESCRIPTOR}
          ${DVR_PROTO_GEN_DIR}
  DEPENDS ${DVR_PROTO_FILES} ${CMAKE_SOURCE_DIR}/tools/gen_messages.py
  COMMENT "Generating protocol message records and tables"
  VERBATIM)
add_custom_target(dvr_proto_gen DEPENDS ${DVR_PROTO_OUTPUTS})

list(APPEND DVR_GENERATED_SOURCES
     ${DVR_PROTO_GEN_DIR}/ulo_proto.cpp ${DVR_PROTO_GEN_DIR}/zorel_proto.cpp
     ${DVR_PROTO_GEN_DIR}/unicode_tables.cpp)
list(APPEND DVR_GENERATED_INCLUDE_DIRS ${DVR_PROTO_GEN_ROOT})
list(APPEND DVR_GENERATED_TARGETS dvr_proto_gen)

# The engine's command-line driver for the differential tests against the protobuf Python
# package (tests/python/test_messages_differential.py); built only with the tests.
if(DVR_BUILD_TESTS)
  add_executable(messages_driver ${CMAKE_SOURCE_DIR}/tests/drivers/messages_driver.cpp)
  target_link_libraries(messages_driver PRIVATE dvr_core)
endif()
