// The C exports of the device identification layer.
#include "Identity.h"
#include "LayerExports.h"

VELTRA_LAYER_EXPORTS(KZDeviceId::CIdentity)
