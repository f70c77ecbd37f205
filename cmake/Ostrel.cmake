# One static library per source folder; sources are picked up by glob so a new
# file needs no edit here.
set(OSTREL_WARNINGS -Wall -Wextra)

# Sanitized builds (OSTREL_SANITIZE): every target, the tests included, is
# built with the sanitizer. TSan wants -O1, and the build type's own flags
# come after CMAKE_CXX_FLAGS, so those are set too.
if(OSTREL_SANITIZE STREQUAL "address")
  set(OSTREL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                            -fno-omit-frame-pointer)
elseif(OSTREL_SANITIZE STREQUAL "thread")
  set(OSTREL_SANITIZE_FLAGS -fsanitize=thread)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELEASE "-O1 -g -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_DEBUG "-O1 -g")
  endforeach()
elseif(OSTREL_SANITIZE)
  message(FATAL_ERROR "OSTREL_SANITIZE is address, thread or empty, not '${OSTREL_SANITIZE}'")
endif()
if(OSTREL_SANITIZE)
  add_compile_options(${OSTREL_SANITIZE_FLAGS})
  add_link_options(${OSTREL_SANITIZE_FLAGS})
  # The worker writes its reports here (the fault suite starts it with a
  # clean environment and reads no stream of its own); a test that ran it
  # fails when a report of its PID appears.
  set(OSTREL_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${OSTREL_SANITIZER_REPORTS})
endif()

# The sanitizer's default options (stop at the first report, fail the exit
# status, the suppressions) compiled into `target`; with WORKER the reports go
# to files in OSTREL_SANITIZER_REPORTS. Nothing in a normal build.
function(ostrel_sanitizer_options target)
  cmake_parse_arguments(ARG "WORKER" "" "" ${ARGN})
  if(NOT OSTREL_SANITIZE)
    return()
  endif()
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/sanitizers/default_options.cpp)
  target_compile_definitions(${target} PRIVATE OSTREL_SANITIZER_REPORTS="${OSTREL_SANITIZER_REPORTS}")
  if(OSTREL_SANITIZE STREQUAL "thread" AND EXISTS ${CMAKE_SOURCE_DIR}/sanitizers/tsan.supp)
    target_compile_definitions(${target} PRIVATE
                               OSTREL_TSAN_SUPPRESSIONS="${CMAKE_SOURCE_DIR}/sanitizers/tsan.supp")
  endif()
  if(ARG_WORKER)
    target_compile_definitions(${target} PRIVATE
                               OSTREL_SANITIZER_LOG_PATH="${OSTREL_SANITIZER_REPORTS}/ostrel")
  endif()
endfunction()

function(ostrel_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A test's labels come from its folder: tests/integration_* need the broker
# or stub servers ("integration"); tests/fault runs the worker against a node
# of each test's own, so it is an integration test too and also "fault", the
# label that selects exactly that suite; the other folders are "unit".
function(ostrel_test_labels out dir)
  get_filename_component(dir_name ${dir} NAME)
  if(dir_name STREQUAL "fault")
    set(${out} integration fault PARENT_SCOPE)
  elseif(dir_name MATCHES "^integration")
    set(${out} integration PARENT_SCOPE)
  else()
    set(${out} unit PARENT_SCOPE)
  endif()
endfunction()

# The gtest cases of `target`, discovered when ctest runs, with the labels of
# the current folder. gtest_discover_tests flattens a list given as a
# property ("integration;fault" would become two words), so the labels are
# set by a ctest file of their own that runs after the discovery.
function(ostrel_discover_tests target)
  ostrel_test_labels(labels ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_LIST ${target}_TESTS DISCOVERY_TIMEOUT 60)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file} "if(${target}_TESTS)\n"
                     "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
                     "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# One test executable per tests/<dir>, labelled by its folder.
function(ostrel_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ostrel_test_support GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  ostrel_sanitizer_options(${name})
  ostrel_discover_tests(${name})
endfunction()
