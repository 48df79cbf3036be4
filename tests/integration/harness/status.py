"""The exit statuses of velbrook-send (sysexits.h), as the tests expect them."""

OK = 0
USAGE = 1
DATA_ERROR = 65
NO_INPUT = 66
NO_HOST = 68
UNAVAILABLE = 69
SOFTWARE = 70
IO_ERROR = 74
TEMPORARY = 75
PROTOCOL = 76
NO_PERMISSION = 77
CONFIG = 78
