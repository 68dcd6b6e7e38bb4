"""A stand-in for Brenlow's hosted backend that runs on one machine (tests and development)."""
