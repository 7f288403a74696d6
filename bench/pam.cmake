# SPDX-License-Identifier: MIT
# The PAM comparison: this module against pam_faillock through pam_wrapper.
# pam_wrapper and nss_wrapper are test packages: without them (a packager's
# build) the comparison is left out.
find_package(pam_wrapper QUIET)
find_library(NSS_WRAPPER_BENCH_LIB NAMES nss_wrapper)
if(NOT pam_wrapper_FOUND OR NOT NSS_WRAPPER_BENCH_LIB)
  message(STATUS "pam_bench left out: pam_wrapper or nss_wrapper not found")
  return()
endif()
find_file(PAM_FAILLOCK_MODULE pam_faillock.so REQUIRED NO_DEFAULT_PATH PATHS
  /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/security /lib/${CMAKE_LIBRARY_ARCHITECTURE}/security
  /usr/lib/security /lib/security)
get_filename_component(PAM_BENCH_MODULE_DIR ${PAM_FAILLOCK_MODULE} DIRECTORY)
pkg_check_modules(PAM_BENCH REQUIRED IMPORTED_TARGET pam)
# The durable peer's fdatasync of pam_faillock's tally, as a module.
add_library(pam_tally_sync MODULE ${CMAKE_CURRENT_LIST_DIR}/pam_tally_sync.c)
set_target_properties(pam_tally_sync PROPERTIES PREFIX "")
target_link_libraries(pam_tally_sync PRIVATE PkgConfig::PAM_BENCH)
# One attempt in a process of its own, a C program as sshd is.
add_executable(pam_attempt ${CMAKE_CURRENT_LIST_DIR}/pam_attempt.c)
target_link_libraries(pam_attempt PRIVATE PkgConfig::PAM_BENCH ${CMAKE_DL_LIBS})
add_executable(pam_bench ${CMAKE_CURRENT_LIST_DIR}/pam_bench.cpp)
target_compile_options(pam_bench PRIVATE ${VARNEX_WARNINGS})
target_link_libraries(pam_bench PRIVATE peltovarnex PkgConfig::PAM_BENCH)
target_compile_definitions(pam_bench PRIVATE
  PAM_MODULE_PATH="$<TARGET_FILE:pam_peltovarnex>"
  PAM_TALLY_SYNC_PATH="$<TARGET_FILE:pam_tally_sync>"
  PAM_ATTEMPT_PATH="$<TARGET_FILE:pam_attempt>"
  PAM_FAILLOCK_PATH="${PAM_FAILLOCK_MODULE}"
  PELTOVARNEXD_PATH="$<TARGET_FILE:peltovarnexd>"
  PAM_SYSTEM_MODULE_DIR="${PAM_BENCH_MODULE_DIR}"
  PAM_WRAPPER_LIB="${PAM_WRAPPER_LIBRARY}"
  NSS_WRAPPER_LIB="${NSS_WRAPPER_BENCH_LIB}")
add_dependencies(pam_bench pam_peltovarnex pam_tally_sync pam_attempt peltovarnexd)
