# The application's build settings. They are cache variables so that a release
# build sets them on the command line; nothing in the sources repeats them.
set(GYM_BACKEND_URL "http://127.0.0.1:54321" CACHE STRING "Hosted backend base URL")
set(GYM_BACKEND_ANON_KEY "" CACHE STRING "Hosted backend anonymous (public) key")
set(GYM_ERROR_REPORTING_DSN "" CACHE STRING "Error-reporting address; empty disables reporting")
set(GYM_WEBSITE_BASE_URL "https://quorvin.example" CACHE STRING "Web-site base URL for legal pages and invitation links")
set(GYM_UPDATE_ENDPOINT "https://updates.quorvin.example" CACHE STRING "Update host (https); the manifest is read at /updates/gym-desktop/latest.json below it")
set(GYM_UPDATE_PUBKEY "" CACHE STRING "Base64 minisign public key that signs releases")
# Test builds only: a PEM file of one more certificate authority the updater
# trusts (the loopback server of the update test). Never set for a release.
set(GYM_UPDATE_TEST_CA "" CACHE FILEPATH "Test builds only: extra CA (PEM) trusted by the updater")
option(GYM_TEST_FORCE_CONTEXT_FAILURE "Test-only: make the application context fail to build" OFF)

set(GYM_PRODUCT_NAME "Quorvin Gym")
set(GYM_VERSION "${PROJECT_VERSION}" CACHE STRING "Application version (the release tooling sets it)")
set(GYM_IDENTIFIER "com.brambletonix.quorvin.gym.desktop")
set(GYM_PACKAGE_NAME "quorvin-gym-desktop")
set(GYM_PACKAGE_DESCRIPTION "Quorvin Gym Desktop")

set(GYM_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(GYM_UPDATE_TEST_CA_PEM "")
if(GYM_UPDATE_TEST_CA)
  file(READ "${GYM_UPDATE_TEST_CA}" GYM_UPDATE_TEST_CA_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${GYM_UPDATE_TEST_CA}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/update_settings.hpp.in"
               "${GYM_GENERATED_DIR}/gym/update_settings.hpp" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in"
               "${GYM_GENERATED_DIR}/gym/build_settings.hpp" @ONLY)
