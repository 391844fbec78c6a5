# The library's layers, lowest first. Each layer's folder is a target that includes and links only
# itself and the layers before it; the build (zm/CMakeLists.txt), the include check
# (tests/check_layers.cmake) and the link check (tests/check_layer_links.cmake) read the order here.
set(QV_ZM_LAYERS core der keys x509 cms)
