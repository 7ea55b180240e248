from halvo.brevin.vorlith.base import Vorlith

__all__ = ["Vorlith"]
