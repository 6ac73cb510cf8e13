// Filled in with the driver that uses it.
