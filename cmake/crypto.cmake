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
  if(NOT TARGET MbedTLS::mbedcrypto)
    add_library(MbedTLS::mbedcrypto UNKNOWN IMPORTED)
    set_target_properties(MbedTLS::mbedcrypto PROPERTIES IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY}
                                                         INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
  endif()
  set(UPDATE_CRYPTO_LINKS MbedTLS::mbedcrypto)
  set(update_crypto_unused ${PROJECT_SOURCE_DIR}/src/crypto/crypto_openssl.cc)
else()
  message(FATAL_ERROR "UPDATE_CRYPTO is openssl or mbedtls, not ${UPDATE_CRYPTO}")
endif()
# The other implementation stays in the tree (the layer check reads it) but is not compiled.
set_source_files_properties(${update_crypto_unused} PROPERTIES HEADER_FILE_ONLY ON)
