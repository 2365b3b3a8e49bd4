// The sector cipher as the block layer's cipher of a device (`alg=aes&key=...`): fills the
// block layer's cipher hook at start-up.
#pragma once

// Installs the hook; 0.
int cipher_bd_register() noexcept;
