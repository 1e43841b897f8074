# The events server's answer as the access loop decodes it: outside input on every scan.
ostrel_fuzz(model_fuzz SOURCES model_fuzz.cpp DEPS model)
