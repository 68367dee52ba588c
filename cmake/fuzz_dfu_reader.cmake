# The DFU reader fuzz target: the DFU frames, the CRC table and the error type.
set(DVR_FUZZ_CORE_SOURCES_dfu_reader_fuzz
    ${CMAKE_SOURCE_DIR}/src/core/proto/zorel/dfu_cmd_builder.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/crc.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/error.cpp)
