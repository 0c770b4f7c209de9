#pragma once
#include "core/codes.h"
