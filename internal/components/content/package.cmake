# The content of this build, compiled from QM_CONTENT_DIR (cmake/content.cmake).
qm_content(${QM_PACKAGE})
