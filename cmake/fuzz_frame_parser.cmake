# The frame parser fuzz target is built from the few core sources it needs, so that it does
# not pull in code that clang's view of the standard library here cannot compile.
set(DVR_FUZZ_CORE_SOURCES_frame_parser_fuzz
    ${CMAKE_SOURCE_DIR}/src/core/proto/frame_parser.cpp
    ${CMAKE_SOURCE_DIR}/src/core/proto/header_config.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/crc.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/log.cpp)
