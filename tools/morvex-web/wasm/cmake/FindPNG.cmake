# The browser build writes no PNG: of the decoder library's folder it builds
# the decoder and its picture, not the renderers that link libpng, which
# emscripten's system root does not have. The folder asks for libpng all the
# same; this answers for the renderers that are not built here.
set(PNG_FOUND TRUE)
if(NOT TARGET PNG::PNG)
  add_library(PNG::PNG INTERFACE IMPORTED)
endif()
