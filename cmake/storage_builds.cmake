# Builds of the update tool beside this one, for the scenarios that install them:
# a build folder each in this build's folder, configured with its own settings and
# building only the tool.
#
# The other storage kinds (UPDATE_STORAGE_BUILDS), storage/<kind>, with that board's
# profile and flash layout. The VM scenarios of each kind install that tool on their
# board and in their packages.
#
#   kind  profile  layout  board
#   nor   12       24      NOR chip with MTD partitions (/dev/mtd0 whole chip)
#   emmc  16       25      eMMC (/dev/mmcblk0pN, "mdc.bin" part-info lookup)
#   disk  5        26      NOR chip whose partitions have disk names (/dev/sdaN)
#
# Sets UPDATE_STORAGE_BINARY_<KIND> and the targets update_<kind>.
#
# The migration build (UPDATE_MIGRATION_BUILD), migration/: this build's board with
# UPDATE_ACCEPT_FOLD_SIGNATURE=ON, the second pass of a transition package
# (docs/signature.md). The tier-1 signature scenarios install it on their board.
# Sets UPDATE_MIGRATION_BINARY and the target update_migration.

include_guard(GLOBAL)
include(ExternalProject)

# update_add_tool_build(NAME DIR [CMAKE_ARGS...]): target NAME builds the tool in DIR
# with this build's compilers, build type and request defaults and the words given.
function(update_add_tool_build name dir)
  # With make the sub-build shares this build's job slots.
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(build_command $(MAKE) update)
  else()
    set(build_command ${CMAKE_COMMAND} --build ${dir} --target update)
  endif()
  get_filename_component(parent ${dir} DIRECTORY)
  get_filename_component(leaf ${dir} NAME)
  ExternalProject_Add(
    ${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    PREFIX ${parent}/.${leaf}
    CMAKE_ARGS ${ARGN}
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
endfunction()

set(UPDATE_STORAGE_KINDS nor:12:24 emmc:16:25 disk:5:26)
if(UPDATE_STORAGE_BUILDS)
  foreach(entry IN LISTS UPDATE_STORAGE_KINDS)
    string(REPLACE ":" ";" fields ${entry})
    list(GET fields 0 kind)
    list(GET fields 1 profile)
    list(GET fields 2 layout)
    string(TOUPPER ${kind} upper)
    set(dir ${CMAKE_BINARY_DIR}/storage/${kind})
    update_add_tool_build(update_${kind} ${dir} -DUPDATE_PROFILE_ID=${profile} -DUPDATE_LAYOUT_ID=${layout})
    set(UPDATE_STORAGE_BINARY_${upper} ${dir}/update)
  endforeach()
endif()

if(UPDATE_MIGRATION_BUILD)
  # The same board, crypto, sanitizers and flags as this build: only the fold rule
  # differs.
  set(dir ${CMAKE_BINARY_DIR}/migration)
  update_add_tool_build(
    update_migration
    ${dir}
    -DUPDATE_ACCEPT_FOLD_SIGNATURE=ON
    -DUPDATE_PROFILE_ID=${UPDATE_PROFILE_ID}
    -DUPDATE_LAYOUT_ID=${UPDATE_LAYOUT_ID}
    -DUPDATE_CRYPTO=${UPDATE_CRYPTO}
    -DUPDATE_SANITIZE=${UPDATE_SANITIZE}
    -DUPDATE_CA_BUNDLE=${UPDATE_CA_BUNDLE}
    "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}"
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}")
  set(UPDATE_MIGRATION_BINARY ${dir}/update)
endif()
