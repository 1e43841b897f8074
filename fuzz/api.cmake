# The API's body decoding: content type, size limit and the strict JSON reading of a record.
ostrel_fuzz(api_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_fuzz.cpp DEPS api records)
