# The router's path handling: request-target parsing, cleaning, redirects and route choice.
ostrel_fuzz(router_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/router_fuzz.cpp DEPS api_handlers)
