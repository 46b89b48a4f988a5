// The C exports of the response parser layer.
#include "LayerExports.h"
#include "ResponseParser.h"

VELTRA_LAYER_EXPORTS(KZResponseParser::CParser)
