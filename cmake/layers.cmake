# The subsystems of src/, bottom to top (docs/layers.md): each uses only those
# declared above it. scripts/check-layers.sh reads this table and holds every
# include of src/ to it.

# The operating system: processes, clocks, device control requests, pipes.
update_add_subsystem(platform LINKS Threads::Threads)
target_include_directories(update_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)

# SHA-256, the RSA public operation and AES-256 on OpenSSL or mbed TLS (cmake/crypto.cmake).
update_add_subsystem(crypto USES platform LINKS ${UPDATE_CRYPTO_LINKS})

# The tool frame: log, runners, quoting, profiles, request, run state, progress files.
update_add_subsystem(frame USES platform LINKS Threads::Threads)
target_include_directories(update_frame PUBLIC ${CMAKE_BINARY_DIR}/generated)

# Facts of the running board.
update_add_subsystem(facts USES frame platform)

# The domain subsystems.
update_add_subsystem(versions USES facts frame platform)
update_add_subsystem(package USES crypto frame platform LINKS ZLIB::ZLIB ${ISAL_LIBRARY} Threads::Threads)
target_include_directories(update_package PRIVATE ${ISAL_INCLUDE_DIR})
update_add_subsystem(customisation USES frame platform LINKS ZLIB::ZLIB PkgConfig::MXML)
update_add_subsystem(bootenv USES versions facts frame platform LINKS ZLIB::ZLIB)
update_add_subsystem(flash USES bootenv facts frame platform)
update_add_subsystem(acquisition USES package frame platform LINKS CURL::libcurl Threads::Threads)

# The run: pipeline, package application, relaunch staging, relocation, debug loader.
update_add_subsystem(
  pipeline
  USES acquisition flash bootenv customisation package versions facts frame platform
  LINKS Threads::Threads)

# The entry: tool dispatch and the update run's lifecycle.
update_add_subsystem(entry USES flash package frame platform LINKS Threads::Threads)
