// The library's file, path, text and base64 utilities in one include.
#pragma once

#include "base64.h"
#include "fileutil.h"
#include "libstring.h"
