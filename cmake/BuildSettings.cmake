# The application's build settings. They are cache variables so that a release
# build sets them on the command line; nothing in the sources repeats them.
set(GYM_BACKEND_URL "http://127.0.0.1:54321" CACHE STRING "Hosted backend base URL")
set(GYM_BACKEND_ANON_KEY "" CACHE STRING "Hosted backend anonymous (public) key")
set(GYM_ERROR_REPORTING_DSN "" CACHE STRING "Error-reporting address; empty disables reporting")
set(GYM_WEBSITE_BASE_URL "https://quorvin.example" CACHE STRING "Web-site base URL for legal pages and invitation links")
set(GYM_UPDATE_ENDPOINT "https://updates.quorvin.example/updates/gym-desktop/latest.json" CACHE STRING "Update manifest URL")
set(GYM_UPDATE_PUBKEY "" CACHE STRING "Base64 minisign public key that signs releases")
option(GYM_TEST_FORCE_CONTEXT_FAILURE "Test-only: make the application context fail to build" OFF)

set(GYM_PRODUCT_NAME "Quorvin Gym")
set(GYM_VERSION "${PROJECT_VERSION}")
set(GYM_IDENTIFIER "com.brambletonix.quorvin.gym.desktop")
set(GYM_PACKAGE_NAME "quorvin-gym-desktop")
set(GYM_PACKAGE_DESCRIPTION "Quorvin Gym Desktop")

set(GYM_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in"
               "${GYM_GENERATED_DIR}/gym/build_settings.hpp" @ONLY)
