# Beast is seen by parser.cpp alone, so its configuration goes with that file rather than with
# every file of the project.
set_source_files_properties(${QM_PACKAGE_DIR}/parser.cpp PROPERTIES
  COMPILE_DEFINITIONS "BOOST_ASIO_NO_DEPRECATED;BOOST_BEAST_USE_STD_STRING_VIEW")
