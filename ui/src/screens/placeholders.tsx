import { makePlaceholder } from './Placeholder';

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
export const Patients = makePlaceholder('navigation.patients');
export { Availability } from './services/Availability';
