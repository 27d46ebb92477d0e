# Settings fixed at build time. They land in one generated header,
# build_settings.hpp; no other file spells these values out.
set(KESTRO_PRODUCT_NAME "Kestro" CACHE STRING "Product name")
set(KESTRO_IDENTIFIER "com.kestro.ai" CACHE STRING "Application identifier (names the data folders)")
set(KESTRO_DEFAULT_WEBHOOK_SECRET "683417" CACHE STRING "Default webhook secret (six digits)")
set(KESTRO_DOWNLOAD_BASE "https://download.kestro.ai" CACHE STRING "Maker's download server")
set(KESTRO_DEVICE_ID_KEY "kstr" CACHE STRING "HMAC key of the device id (four lower-case letters)")
# The maker's cloud API as the pages reach it: "https://" + this host + "/kestro-agi".
set(KESTRO_CLOUD_API_HOST "api.kestro.ai" CACHE STRING "Maker's cloud API host")
set(KESTRO_CLOUD_TEST_API_HOST "api-test.kestro.ai" CACHE STRING "Maker's test cloud API host")
set(KESTRO_CLOUD_SIGNING_KEY "K7m2Qx9Lp4Vt8Nw3" CACHE STRING
    "Signing constant of the pages' cloud requests (16 letters and digits)")
set(KESTRO_SITE_BASE "https://www.kestro.ai" CACHE STRING "Maker's web site (agreement and privacy links)")
# Guide pages of the chat channels on the maker's site, opened from the home page.
set(KESTRO_GUIDE_DINGTALK "${KESTRO_SITE_BASE}/guide/dingtalk.html" CACHE STRING "DingTalk guide page")
set(KESTRO_GUIDE_FEISHU "${KESTRO_SITE_BASE}/guide/feishu.html" CACHE STRING "Feishu guide page")
set(KESTRO_GUIDE_SIRI "${KESTRO_SITE_BASE}/guide/siri.html" CACHE STRING "Siri guide page")
set(KESTRO_MODEL_ICON_BASE "${KESTRO_SITE_BASE}/model-icons/" CACHE STRING "Where the model icons are served")
# An outside provider's coding endpoint: models behind it speak the Anthropic
# message format, so the agent service gets a different chat model for them.
set(KESTRO_CODING_ENDPOINT "https://coding.provider.example/api/coding/v1" CACHE STRING
    "Coding endpoint of an outside model provider (its path ends in /coding/v1)")
if(NOT KESTRO_CODING_ENDPOINT MATCHES "/coding/v1$")
  message(FATAL_ERROR "KESTRO_CODING_ENDPOINT must end in /coding/v1")
endif()
set(KESTRO_UPDATER_PUBKEY "" CACHE STRING "Base64 public key of the update signature")
set(KESTRO_UPDATER_ENDPOINT "${KESTRO_DOWNLOAD_BASE}/kestro/updates/latest.json" CACHE STRING
    "Address of the update manifest that the updater checks")

if(NOT KESTRO_DEFAULT_WEBHOOK_SECRET MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "KESTRO_DEFAULT_WEBHOOK_SECRET must be six decimal digits")
endif()

if(NOT KESTRO_CLOUD_SIGNING_KEY MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "KESTRO_CLOUD_SIGNING_KEY must be letters and digits")
endif()
string(LENGTH "${KESTRO_CLOUD_SIGNING_KEY}" _kestro_sign_len)
if(NOT _kestro_sign_len EQUAL 16)
  message(FATAL_ERROR "KESTRO_CLOUD_SIGNING_KEY must be 16 characters")
endif()

if(NOT KESTRO_DEVICE_ID_KEY MATCHES "^[a-z][a-z][a-z][a-z]$")
  message(FATAL_ERROR "KESTRO_DEVICE_ID_KEY must be four lower-case ASCII letters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/build_settings.hpp @ONLY)
