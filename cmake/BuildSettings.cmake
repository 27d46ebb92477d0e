# Settings fixed at build time. They land in one generated header,
# build_settings.hpp; no other file spells these values out.
set(KESTRO_PRODUCT_NAME "Kestro" CACHE STRING "Product name")
set(KESTRO_IDENTIFIER "com.kestro.ai" CACHE STRING "Application identifier (names the data folders)")
set(KESTRO_DEFAULT_WEBHOOK_SECRET "683417" CACHE STRING "Default webhook secret (six digits)")
set(KESTRO_DOWNLOAD_BASE "https://download.kestro.ai" CACHE STRING "Maker's download server")
set(KESTRO_DEVICE_ID_KEY "kstr" CACHE STRING "HMAC key of the device id (four lower-case letters)")
set(KESTRO_UPDATER_PUBKEY "" CACHE STRING "Base64 public key of the update signature")
set(KESTRO_UPDATER_ENDPOINT "${KESTRO_DOWNLOAD_BASE}/kestro/updates/latest.json" CACHE STRING
    "Address of the update manifest that the updater checks")

if(NOT KESTRO_DEFAULT_WEBHOOK_SECRET MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "KESTRO_DEFAULT_WEBHOOK_SECRET must be six decimal digits")
endif()

if(NOT KESTRO_DEVICE_ID_KEY MATCHES "^[a-z][a-z][a-z][a-z]$")
  message(FATAL_ERROR "KESTRO_DEVICE_ID_KEY must be four lower-case ASCII letters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/build_settings.hpp @ONLY)
