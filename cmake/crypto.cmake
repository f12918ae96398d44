# The crypto library of the update tool (src/crypto): UPDATE_CRYPTO=openssl (the
# host default) or mbedtls (the board build). src/crypto builds the one
# implementation chosen; UPDATE_CRYPTO_LINKS is what it links. The package tool
# stays on OpenSSL either way.
set(UPDATE_CRYPTO openssl CACHE STRING "Crypto library of the update tool: openssl or mbedtls")
set_property(CACHE UPDATE_CRYPTO PROPERTY STRINGS openssl mbedtls)

if(UPDATE_CRYPTO STREQUAL "openssl")
  set(UPDATE_CRYPTO_LINKS OpenSSL::Crypto)
  set(update_crypto_unused ${PROJECT_SOURCE_DIR}/src/crypto/crypto_mbedtls.cc)
elseif(UPDATE_CRYPTO STREQUAL "mbedtls")
  find_path(MBEDTLS_INCLUDE_DIR NAMES mbedtls/version.h REQUIRED)
  find_library(MBEDCRYPTO_LIBRARY NAMES mbedcrypto REQUIRED)
  # The TLS and certificate parts: the address check of TLS servers (src/crypto) and a
  # libcurl built on mbed TLS (cmake/static.cmake).
  find_library(MBEDX509_LIBRARY NAMES mbedx509 REQUIRED)
  find_library(MBEDTLS_LIBRARY NAMES mbedtls REQUIRED)
  foreach(part mbedcrypto mbedx509 mbedtls)
    string(TOUPPER ${part} upper)
    if(${upper}_LIBRARY AND NOT TARGET MbedTLS::${part})
      add_library(MbedTLS::${part} UNKNOWN IMPORTED)
      set_target_properties(MbedTLS::${part} PROPERTIES IMPORTED_LOCATION ${${upper}_LIBRARY}
                                                        INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
    endif()
  endforeach()
  if(TARGET MbedTLS::mbedx509)
    set_property(TARGET MbedTLS::mbedx509 APPEND PROPERTY INTERFACE_LINK_LIBRARIES MbedTLS::mbedcrypto)
  endif()
  if(TARGET MbedTLS::mbedtls AND TARGET MbedTLS::mbedx509)
    set_property(TARGET MbedTLS::mbedtls APPEND PROPERTY INTERFACE_LINK_LIBRARIES MbedTLS::mbedx509)
  endif()
  set(UPDATE_CRYPTO_LINKS MbedTLS::mbedtls MbedTLS::mbedx509 MbedTLS::mbedcrypto)
  set(update_crypto_unused ${PROJECT_SOURCE_DIR}/src/crypto/crypto_openssl.cc)
else()
  message(FATAL_ERROR "UPDATE_CRYPTO is openssl or mbedtls, not ${UPDATE_CRYPTO}")
endif()
# The other implementation stays in the tree (the layer check reads it) but is not compiled.
set_source_files_properties(${update_crypto_unused} PROPERTIES HEADER_FILE_ONLY ON)
