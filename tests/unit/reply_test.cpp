#include "mail/reply.h"

#include <gtest/gtest.h>
