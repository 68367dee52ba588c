# The frame parser fuzz target: the parser, the kit's frame builder that makes its expected
# frames, the header layouts, the CRCs and the log facade.
set(DVR_FUZZ_CORE_SOURCES_frame_parser_fuzz
    ${CMAKE_SOURCE_DIR}/src/core/proto/frame_parser.cpp
    ${CMAKE_SOURCE_DIR}/src/core/proto/msg_builder.cpp
    ${CMAKE_SOURCE_DIR}/src/core/proto/header_config.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/crc.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/log.cpp)
