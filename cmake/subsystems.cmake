# update_add_subsystem(NAME): a static library made of every source in src/NAME.
function(update_add_subsystem name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cc)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(update_${name} STATIC ${sources})
  target_include_directories(update_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated
                                                   ${ISAL_INCLUDE_DIR})
  target_link_libraries(update_${name} PUBLIC OpenSSL::Crypto ZLIB::ZLIB CURL::libcurl PkgConfig::MXML
                                              ${ISAL_LIBRARY} Threads::Threads)
endfunction()

# update_add_unit_tests(NAME): one GoogleTest executable made of tests/unit/NAME/*_test.cc.
function(update_add_unit_tests name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${name}/*.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${name} ${sources})
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(unit_${name} PRIVATE update_core update_test_support GTest::gtest GTest::gmock
                                             GTest::gtest_main)
  gtest_discover_tests(unit_${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()
