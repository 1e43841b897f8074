# Running the Windows tests under Wine: one Wine prefix in the build folder, set up once per test
# run by a fixture (Wine's first start takes about 15 s), with its server kept up for the run.
set(OSTREL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run ${OSTREL_WINE_PREFIX})
set(OSTREL_WINE_FIXTURE wine_prefix)

add_test(NAME wine_prefix_setup
         COMMAND ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run ${OSTREL_WINE_PREFIX} --boot)
add_test(NAME wine_prefix_cleanup
         COMMAND ${CMAKE_SOURCE_DIR}/cmake/windows/wine-run ${OSTREL_WINE_PREFIX} --stop)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
set_tests_properties(wine_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine_prefix)
