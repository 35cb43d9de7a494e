# Shared build rules: warnings, the per-folder library and its tests.

# Records are built with designated initializers that leave defaulted members out on
# purpose; g++ 12 would warn about every such member.
set(KAV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    -Wno-missing-field-initializers)

function(kav_target_options target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KAV_WARNINGS}>)
  # At -O3 g++ 12 reports -Wnull-dereference and -Wrestrict for paths it made up itself
  # (inlined standard containers, "text" + std::string); the debug and asan builds keep both.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>:-Wno-null-dereference -Wno-restrict>)
  if(KAV_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
  endif()
endfunction()

# kav_library(NAME folder DEPS ... [TEST_DEPS ...] [PEER_TESTS gtest-pattern...])
# One static library per source folder (its sub-folders included). Every *.cpp in it
# belongs to it except unit tests (*_test.cpp), benchmarks (*_bench.cpp), Windows backends
# (*_win.cpp) and test code: fakes (fake_*.cpp) and test helpers (*_testing.cpp) make the
# test library NAME_testing, which the folder's tests link and other folders' tests may
# name in TEST_DEPS. The tests of the folder become one GoogleTest binary.
# Tests matching a PEER_TESTS pattern (GoogleTest filter syntax, e.g. "RtcBrowser.*")
# depend on a peer we do not control (a real browser) and carry the ctest label "peer".
function(kav_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;PEER_TESTS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  set(testing_sources)
  foreach(src IN LISTS all_sources)
    get_filename_component(file_name ${src} NAME)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_testing\\.cpp$" OR file_name MATCHES "^fake_.*\\.cpp$")
      list(APPEND testing_sources ${src})
    elseif(src MATCHES "_win\\.cpp$" OR src MATCHES "_bench\\.cpp$")
      # Windows backends are checked by the cross build; benchmarks live in bench/.
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    kav_target_options(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(KAV_BUILD_TESTS AND testing_sources)
    add_library(${name}_testing STATIC ${testing_sources})
    target_link_libraries(${name}_testing PUBLIC ${name} GTest::gmock)
    target_include_directories(${name}_testing PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name}_testing PRIVATE
      KAV_TEST_BINARY_DIR_PATH="${PROJECT_BINARY_DIR}" KAV_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}")
    kav_target_options(${name}_testing)
  endif()
  if(KAV_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(TARGET ${name}_testing)
      target_link_libraries(${name}_tests PRIVATE ${name}_testing)
    endif()
    kav_target_options(${name}_tests)
    # Test helpers that several folders share (tests/support/).
    target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    # Paths the tests need: compiled in, and the source folder also in the environment
    # (one variable only: a list value does not survive gtest_discover_tests).
    target_compile_definitions(${name}_tests PRIVATE
      KAV_TEST_BINARY_DIR_PATH="${PROJECT_BINARY_DIR}" KAV_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}")
    if(ARG_PEER_TESTS)
      list(JOIN ARG_PEER_TESTS ":" peer_filter)
      gtest_discover_tests(${name}_tests
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "-${peer_filter}"
        PROPERTIES ENVIRONMENT "KAV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${name}_tests
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "${peer_filter}"
        PROPERTIES ENVIRONMENT "KAV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS peer)
    else()
      gtest_discover_tests(${name}_tests
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "KAV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()

# kav_left_out_test(NAME name REASON text [LABELS label...])
# Stands for a test that cannot be set up here (a program it needs is missing): it skips
# with its reason, so that the run lists it among the skipped tests instead of leaving it
# out in silence. LABELS are the real test's, so that the same runs select it.
function(kav_left_out_test)
  cmake_parse_arguments(ARG "" "NAME;REASON" "LABELS" ${ARGN})
  add_test(NAME ${ARG_NAME} COMMAND ${CMAKE_COMMAND} -E echo "SKIP: ${ARG_REASON}")
  set_tests_properties(${ARG_NAME} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP: ")
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  message(STATUS "${ARG_NAME}: ${ARG_REASON}; the test skips")
endfunction()
