"""Real-time video stabilisation of numpy frames."""

from typing import Dict, NamedTuple, Optional, Tuple, Union

import numpy
import numpy.typing

__version__: str
formats: Tuple[str, ...]
parameters: Dict[str, "Parameter"]
smoothing_presets: Dict[str, float]

class Motion(NamedTuple):
    """Compensation applied to the last frame: pixels and radians."""

    dx: float
    dy: float
    angle: float

class Parameter(NamedTuple):
    """One parameter of the stabiliser, as the library describes it."""

    name: str
    kind: str
    minimum: Union[int, float, bool]
    maximum: Union[int, float, bool]
    construction: Union[int, float, bool]
    recommended: Union[int, float, bool]
    unit: str
    description: str
    range: str

def construction_values() -> Dict[str, Union[int, float, bool]]:
    """The library's construction value of every writable parameter."""

class Stabiliser:
    """A video stabiliser: call stabilise() once per frame, in order."""

    type: int
    scale_factor: int
    x_offset_limit: int
    y_offset_limit: int
    a_offset_limit: float
    x_filter_coeff: float
    y_filter_coeff: float
    a_filter_coeff: float
    enable: bool
    transparent_border: bool
    const_x_offset: int
    const_y_offset: int
    const_a_offset: float

    def __init__(
        self,
        *,
        smoothing: Union[None, float, str] = None,
        type: int = ...,
        scale_factor: int = ...,
        x_offset_limit: int = ...,
        y_offset_limit: int = ...,
        a_offset_limit: float = ...,
        x_filter_coeff: float = ...,
        y_filter_coeff: float = ...,
        a_filter_coeff: float = ...,
        enable: bool = ...,
        transparent_border: bool = ...,
        const_x_offset: int = ...,
        const_y_offset: int = ...,
        const_a_offset: float = ...,
    ) -> None: ...
    def stabilise(
        self,
        frame: numpy.typing.NDArray[numpy.uint8],
        format: str = "BGR24",
        out: Optional[numpy.typing.NDArray[numpy.uint8]] = None,
    ) -> numpy.typing.NDArray[numpy.uint8]:
        """Stabilises one frame; returns the result (out when given)."""
    @property
    def smoothing(self) -> Optional[float]:
        """The common filter coefficient of x, y and angle, or None when they differ."""
    @smoothing.setter
    def smoothing(self, value: Union[float, str]) -> None: ...
    @property
    def motion(self) -> Motion:
        """Compensation applied to the last frame."""
    @property
    def processing_time_us(self) -> int:
        """Microseconds the library took for the last stabilise() call."""
    @property
    def enabled(self) -> bool:
        """True while stabilisation is on."""
    def reset(self) -> None:
        """Forgets the motion history."""
    def turn_on(self) -> None:
        """Switches stabilisation on."""
    def turn_off(self) -> None:
        """Switches stabilisation off: frames pass through unchanged."""
