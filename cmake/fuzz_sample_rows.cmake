# The sample rows fuzz target: the message decoder with the generated records, the byte-string
# list (and the text forms its errors use), the sample buffers, the row unpacking and the log
# facade its records go through.
set(DVR_FUZZ_CORE_SOURCES_sample_rows_fuzz
    ${CMAKE_SOURCE_DIR}/src/core/data_handler/afe_handler.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/bytes_list.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/debug_text.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/decode.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/decode_error.cpp
    ${CMAKE_SOURCE_DIR}/src/core/messages/text_format.cpp
    ${CMAKE_SOURCE_DIR}/src/core/ulo/sample_buffer.cpp
    ${CMAKE_SOURCE_DIR}/src/core/utils/log.cpp)
set(DVR_FUZZ_GENERATED_sample_rows_fuzz ON)
