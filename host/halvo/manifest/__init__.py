"""Manifests: jobs described with their runtimes, profiles and arguments."""
