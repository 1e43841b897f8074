# The JSON reader and the record codec: any input, values one after another, and round trips.
ostrel_fuzz(json_fuzz SOURCES json_fuzz.cpp
            DEPS platform_json platform_json_testdata platform_json_testing)
