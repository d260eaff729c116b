#pragma once
// The site name in the page header, a build-time setting (-DQM_SITE_NAME="..."). The layout
// writes it as part of its fixed markup, unescaped, so it must hold none of & ' < > ": the
// component compiled from the layout asserts that.

#ifndef QM_SITE_NAME
#define QM_SITE_NAME "Quillmoor"
#endif
