# The RTU reply fuzz target: the framing and the CRC.
set(DVR_FUZZ_CORE_SOURCES_rtu_reply_fuzz
    ${CMAKE_SOURCE_DIR}/src/core/modbus/rtu_frame.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/crc.cpp)
