#include "einvoicing/ubl_writer.hpp"
