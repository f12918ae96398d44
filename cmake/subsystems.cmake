# update_add_subsystem(NAME [USES lower...] [LINKS outside...]): a static library
# update_NAME made of every source in src/NAME.
#   USES   the subsystems below it whose headers and functions its code uses; each
#          must be declared before (cmake/layers.cmake lists them bottom to top), so
#          the libraries cannot call each other in a circle.
#   LINKS  the outside libraries its own code calls.
# The names land in UPDATE_SUBSYSTEMS, bottom to top.
function(update_add_subsystem name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LINKS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cc)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(update_${name} STATIC ${sources})
  foreach(lower IN LISTS arg_USES)
    if(NOT TARGET update_${lower})
      message(FATAL_ERROR "subsystem ${name} uses ${lower}, which is not declared below it")
    endif()
    target_link_libraries(update_${name} PUBLIC update_${lower})
  endforeach()
  target_link_libraries(update_${name} PRIVATE ${arg_LINKS})
  set(UPDATE_SUBSYSTEMS ${UPDATE_SUBSYSTEMS} ${name} PARENT_SCOPE)
endfunction()

# update_add_unit_tests(NAME [LINKS extra...]): one GoogleTest executable made of
# tests/unit/NAME/*_test.cc, linked with update_NAME (and so its lower layers), the
# test support and the extra libraries the tests themselves call.
function(update_add_unit_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${name}/*.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${name} ${sources})
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(unit_${name} PRIVATE update_${name} update_test_support ${arg_LINKS} GTest::gtest GTest::gmock
                                             GTest::gtest_main)
  # Every library on the link line is recorded in the executable, so that readelf -d
  # shows what the tests link (scripts/check-layers.sh --build).
  target_link_options(unit_${name} PRIVATE -Wl,--no-as-needed)
  gtest_discover_tests(unit_${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()
