// The C exports of the response packager layer.
#include "LayerExports.h"
#include "Packager.h"

VELTRA_LAYER_EXPORTS(KZPackager::CPackager)
