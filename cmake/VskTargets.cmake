# Helpers shared by the per-area CMakeLists files.

# vsk_add_test(NAME <name> LABEL <label> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per area, registered with CTest under its label.
function(vsk_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vsk_test_support GTest::gtest GTest::gmock)
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()

# vsk_add_bench(NAME <name> SOURCES <files...> LIBS <targets...>)
function(vsk_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
