"""Importing modules from places outside the import path."""
