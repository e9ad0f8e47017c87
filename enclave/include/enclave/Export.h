// Symbols of the Enclave library that other programs may use; everything else stays hidden.
#pragma once

#define ENCLAVE_EXPORT __attribute__((visibility("default")))
