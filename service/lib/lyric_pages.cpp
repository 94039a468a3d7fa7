#include "lyric_pages.h"
