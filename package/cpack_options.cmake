# Read by cpack. Each package's description begins with its own synopsis, so CPack is not to
# put the project's summary before it.
set(CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
