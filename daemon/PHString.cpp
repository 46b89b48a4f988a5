#include "PHString.h"
