# The settings loader: any text through the parser, the depth bound and the merge of layers.
ostrel_fuzz(settings_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_fuzz.cpp DEPS platform_toml)
