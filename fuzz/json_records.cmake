# The record codec on the real record types of both libraries: any input read into any type must
# write, read back equal and write again the same.
ostrel_fuzz(json_records_fuzz SOURCES json_records_fuzz.cpp
            DEPS records_testing platform_json platform_json_testing)
