# Builds of the update tool for boards of the other storage kinds, beside this
# one: a build folder each (storage/<kind> in this build's folder), configured
# with that board's profile and flash layout and building only the tool. The VM
# scenarios of each kind install that tool on their board and in their packages.
#
#   kind  profile  layout  board
#   nor   12       24      NOR chip with MTD partitions (/dev/mtd0 whole chip)
#   emmc  16       25      eMMC (/dev/mmcblk0pN, "mdc.bin" part-info lookup)
#   disk  5        26      NOR chip whose partitions have disk names (/dev/sdaN)
#
# Sets UPDATE_STORAGE_BINARY_<KIND> and the targets update_<kind>.

include(ExternalProject)

set(UPDATE_STORAGE_KINDS nor:12:24 emmc:16:25 disk:5:26)
foreach(entry IN LISTS UPDATE_STORAGE_KINDS)
  string(REPLACE ":" ";" fields ${entry})
  list(GET fields 0 kind)
  list(GET fields 1 profile)
  list(GET fields 2 layout)
  string(TOUPPER ${kind} upper)
  set(dir ${CMAKE_BINARY_DIR}/storage/${kind})
  # With make the sub-build shares this build's job slots.
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(build_command $(MAKE) update)
  else()
    set(build_command ${CMAKE_COMMAND} --build ${dir} --target update)
  endif()
  ExternalProject_Add(
    update_${kind}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    PREFIX ${CMAKE_BINARY_DIR}/storage/.${kind}
    CMAKE_ARGS -DUPDATE_PROFILE_ID=${profile}
               -DUPDATE_LAYOUT_ID=${layout}
               -DUPDATE_BUILD_TESTS=OFF
               -DUPDATE_BUILD_BENCHMARKS=OFF
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DUPDATE_WARNINGS_AS_ERRORS=${UPDATE_WARNINGS_AS_ERRORS}
               -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
               -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
               -DUPDATE_FTP_USER=${UPDATE_FTP_USER}
               -DUPDATE_FTP_PASSWORD=${UPDATE_FTP_PASSWORD}
               -DUPDATE_TOOL_VERSION=${UPDATE_TOOL_VERSION}
    BUILD_COMMAND ${build_command}
    # The sources are this project's own: build every time, make finds what changed.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${dir}/update)
  set(UPDATE_STORAGE_BINARY_${upper} ${dir}/update)
endforeach()
