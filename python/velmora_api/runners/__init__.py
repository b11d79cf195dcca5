"""Model runner entry points executed by platform-specific Python envs."""
