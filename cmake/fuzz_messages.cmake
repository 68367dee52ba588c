# The message engine fuzz target: the engine (decode, encode, JSON, debug text), the payload
# decode step of the frame parser's entry with its messages and errors, the log facade and the
# error type, and the generated records and tables (DVR_FUZZ_GENERATED_<target>).
set(DVR_FUZZ_CORE_SOURCES_messages_fuzz
    ${CMAKE_SOURCE_DIR}/src/core/messages/bytes_list.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/debug_text.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/decode.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/decode_error.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/encode.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/json.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/text_format.cpp
    ${CMAKE_SOURCE_DIR}/src/core/proto/device_message.cpp
    ${CMAKE_SOURCE_DIR}/src/core/proto/enums.cpp
    ${CMAKE_SOURCE_DIR}/src/core/proto/parser_error.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/error.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/log.cpp)
set(DVR_FUZZ_GENERATED_messages_fuzz ON)
