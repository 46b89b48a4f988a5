// The C exports of the command parser layer.
#include "LayerExports.h"
#include "Parser.h"

VELTRA_LAYER_EXPORTS(KZCommandParser::CParser)
