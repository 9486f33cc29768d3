// The bus device recorded by protoSetFd, for the files of this library.
#pragma once

int protoBusFd();
