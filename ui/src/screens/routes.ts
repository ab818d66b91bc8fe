// The signed-in screens, loaded together once a gym is active.
export { Dashboard } from './Dashboard';
export { Clients } from './Clients';
export { ClientDetail } from './ClientDetail';
export { Staff } from './Staff';
export { Classes } from './Classes';
export { Finances } from './Finances';
export { Routines } from './Routines';
export { RoutineBuilder } from './RoutineBuilder';
export { RoutineDetail } from './RoutineDetail';
export { Services } from './services/Catalogue';
export { Agenda } from './services/Agenda';
export { Patients } from './services/Patients';
export { Availability } from './services/Availability';
