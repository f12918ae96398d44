# The statically linked update tool (UPDATE_STATIC): an executable whose only
# dependency is the Linux kernel, for a board root that holds nothing but its
# own busybox and C library. Every library comes from a static archive: the C
# and C++ run-times, OpenSSL's libcrypto and libssl (UPDATE_CRYPTO=openssl), zlib
# and Mini-XML from the target's -dev packages; libcurl, ISA-L and mbed TLS from
# UPDATE_STATIC_DEPS (include/, lib/), which scripts/armhf/static-deps builds from
# source with the TLS library of UPDATE_CRYPTO (its file "tls" names it), and so
# mbed TLS itself when it is that library.
#
# Included before the libraries are looked up; update_static_link_dependencies()
# runs after.
if(NOT UPDATE_STATIC_DEPS OR NOT EXISTS ${UPDATE_STATIC_DEPS}/lib/libcurl.a)
  message(FATAL_ERROR "UPDATE_STATIC needs UPDATE_STATIC_DEPS, the prefix of a static libcurl and ISA-L "
                      "(scripts/armhf/static-deps)")
endif()
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(CURL_INCLUDE_DIR ${UPDATE_STATIC_DEPS}/include CACHE PATH "" FORCE)
set(CURL_LIBRARY ${UPDATE_STATIC_DEPS}/lib/libcurl.a CACHE FILEPATH "" FORCE)
set(ISAL_LIBRARY ${UPDATE_STATIC_DEPS}/lib/libisal.a CACHE FILEPATH "" FORCE)
set(ISAL_INCLUDE_DIR ${UPDATE_STATIC_DEPS}/include CACHE PATH "" FORCE)
# mbed TLS built with libcurl (its configuration there, not the sysroot's).
if(EXISTS ${UPDATE_STATIC_DEPS}/lib/libmbedcrypto.a)
  set(MBEDTLS_INCLUDE_DIR ${UPDATE_STATIC_DEPS}/include CACHE PATH "" FORCE)
  foreach(part mbedcrypto mbedx509 mbedtls)
    string(TOUPPER ${part} upper)
    set(${upper}_LIBRARY ${UPDATE_STATIC_DEPS}/lib/lib${part}.a CACHE FILEPATH "" FORCE)
  endforeach()
endif()
# Each function and object in a section of its own, so that the link drops what
# nothing calls. Every executable of the build is static, the unit tests too:
# they run on the same board roots.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static -Wl,--gc-sections)

# A static libcurl brings no record of what it needs: its TLS library (HTTPS) and
# the threads of its resolver, after it on the link line. Its TLS library must be
# the one of UPDATE_CRYPTO, so that the tool links one of them only.
function(update_static_link_dependencies)
  set(tls_file ${UPDATE_STATIC_DEPS}/tls)
  set(curl_tls openssl)
  if(EXISTS ${tls_file})
    file(STRINGS ${tls_file} curl_tls LIMIT_COUNT 1)
  endif()
  if(NOT curl_tls STREQUAL UPDATE_CRYPTO)
    message(FATAL_ERROR "the libcurl of ${UPDATE_STATIC_DEPS} is built on ${curl_tls}, UPDATE_CRYPTO is "
                        "${UPDATE_CRYPTO} (scripts/armhf/static-deps with ARMHF_CRYPTO=${UPDATE_CRYPTO})")
  endif()
  if(UPDATE_CRYPTO STREQUAL "mbedtls")
    if(NOT TARGET MbedTLS::mbedtls OR NOT TARGET MbedTLS::mbedx509)
      message(FATAL_ERROR "UPDATE_STATIC with mbed TLS needs libmbedtls.a and libmbedx509.a")
    endif()
    set(tls_libraries MbedTLS::mbedtls MbedTLS::mbedx509 MbedTLS::mbedcrypto)
  else()
    find_package(OpenSSL 3 REQUIRED COMPONENTS SSL Crypto)
    set(tls_libraries OpenSSL::SSL OpenSSL::Crypto)
  endif()
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${tls_libraries} Threads::Threads)
endfunction()

# The board's executable: the link map shows what each library adds. Its
# host-name lookups stay with the C library's built-in services
# (src/platform/name_services.h).
function(update_static_executable target)
  target_link_options(${target} PRIVATE -Wl,-Map=$<TARGET_FILE:${target}>.map)
  target_compile_definitions(${target} PRIVATE UPDATE_STATIC_BUILD=1)
endfunction()
